"""The platform keys under which releases are published."""
PLATFORM_KEY = "macos-arm64"
# The release is published under every platform key a launcher may look up; the demo client in it
# runs on this machine whichever key found it.
PLATFORM_KEYS = (PLATFORM_KEY, "linux-x86_64", "linux-arm64")
