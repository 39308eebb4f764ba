"""The dralvo command: one module per subcommand, and what they share (docs/cli.md)."""

# The subcommands, in the order `dralvo --help` lists them: each is the
# module dralvo_tools.cli.<name> (docs/cli.md, "Adding a subcommand").
COMMANDS = ('unmet', 'check', 'verify', 'load', 'report', 'lists')
