"""The unmet report: the relations no package of a set of index files satisfies, as apt-cache unmet prints them."""
