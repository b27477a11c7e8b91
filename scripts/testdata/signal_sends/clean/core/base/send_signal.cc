// The sender: the one module that calls the system.
bool send_signal(pid_t pid, int sig) { return pid > 1 && ::kill(pid, sig) == 0; }
