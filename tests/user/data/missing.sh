#!/tests/no-such-interpreter
