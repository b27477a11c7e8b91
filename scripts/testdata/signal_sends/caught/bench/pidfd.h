// Through a process descriptor.
inline void end(int pidfd) { pidfd_send_signal(pidfd, SIGTERM, nullptr, 0); }  // sends
