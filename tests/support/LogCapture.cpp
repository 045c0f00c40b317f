// Placeholder until the log capture lands.
