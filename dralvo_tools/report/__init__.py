"""The depends report: the stanzas and fields of each index, and the packages most depended upon in it."""
