#!/tests/data/nest5.sh
