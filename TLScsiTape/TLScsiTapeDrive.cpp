#include "TLScsiTape/TLScsiTapeDrive.h"

unsigned long long TLScsiTapeDrive::m_giFlag = 0;
