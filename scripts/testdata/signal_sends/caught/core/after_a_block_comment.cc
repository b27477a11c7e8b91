/* A comment over two lines
   that ends before the call */ void end(pid_t pid) { kill(pid, 9); }  // sends
