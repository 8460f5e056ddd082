// binary_plist: being written.
