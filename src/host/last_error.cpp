// last_error: being written.
