"""The PostgreSQL loader (run.py, the script), in units of one job each."""
