"""The PostgreSQL loader of `dralvo load` (dralvo_tools/cli/load.py), in units of one job each."""
