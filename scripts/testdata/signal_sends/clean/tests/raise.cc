// A signal to the calling process alone.
void stop() { raise(SIGSTOP); }
