"""Shared builders, oracles and ctypes mirrors of the library, imported by every test folder."""
