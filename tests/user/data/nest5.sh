#!/tests/data/nest4.sh
