// split_tunnel_state: being written.
