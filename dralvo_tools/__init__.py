"""dralvo's tools over the module: apt's lists, the unmet report, the verifier, the loader, the report."""
