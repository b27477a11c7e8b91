// A queued signal.
void send(pid_t pid) { sigqueue(pid, SIGUSR1, sigval{}); }  // sends
