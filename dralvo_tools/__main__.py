"""`python3 -m dralvo_tools`: the dralvo command."""
from dralvo_tools.cli.main import main

main()
