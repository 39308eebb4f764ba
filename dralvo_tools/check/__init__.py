"""dralvo check: which packages of a set of lists cannot be installed, and
why (the module's check_installability), told as text, JSON Lines or YAML in
dose-distcheck's report layout; root causes grouped; two snapshots compared
(docs/cli.md, "dralvo check")."""
