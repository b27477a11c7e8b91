// A call after a raw string over two lines.
const char* text = R"x(kill -9 "$PID"
)x"; void end(pid_t pid) { kill(pid, 9); }  // sends
