"""A local emulated personal-cloud service for tests and local runs."""
