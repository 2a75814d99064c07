#!/tests/t_args
