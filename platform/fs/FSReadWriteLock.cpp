/*
 * Defines the one static lock that all CFSInitParams code shares.
 */
#include "platform/fs/FSInitParams.h"

TlCriticalSection CFSInitParams::m_ReadWriteLock;
