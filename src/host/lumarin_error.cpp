// lumarin_error: being written.
