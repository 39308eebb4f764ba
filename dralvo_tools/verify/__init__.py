"""The list verifier: every list apt holds against its signed Release (gpgv, freshness, SHA256), and .dsc files against their Sources."""
