"""The PostgreSQL loader of examples/load_postgres.py, in units of one job each."""
