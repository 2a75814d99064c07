#!/tests/data/nest1.sh
