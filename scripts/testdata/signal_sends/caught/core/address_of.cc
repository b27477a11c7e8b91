// Its address taken.
auto* const send = &::kill;  // sends
