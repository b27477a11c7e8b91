// The names where they are no send: kill(pid, SIGTERM) in a comment.
/* kill(pid, SIGTERM) in a comment
   over two lines: tgkill(a, b, c); */
const char* command = "kill -TERM \"$PPID\"; sigqueue";
const char* script = R"j(
  kill -9 "$PID"; pidfd_send_signal
)j";
const char quote = '"';
const char* after_quote = "kill";
int big = 1'000'000;  // don't kill it
bool killed(int sig) { return sig == SIGKILL; }
auto kill_switch = std::make_shared<KillSwitch>();
void overkill(int skill) { kill_switch->killed(); }
