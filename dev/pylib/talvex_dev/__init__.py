"""Tooling of the local service stack: release tree builder, update feed signing, stack control."""
