// The fallback log entry points live here (see the logging work).
