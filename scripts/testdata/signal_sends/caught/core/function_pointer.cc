// The function kept in a pointer, called later.
int (*const send)(pid_t, int) = kill;  // sends
