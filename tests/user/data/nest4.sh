#!/tests/data/nest3.sh
