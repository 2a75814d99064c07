#!/tests/t_args  word  option 
rest of the file
