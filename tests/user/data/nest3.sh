#!/tests/data/nest2.sh
