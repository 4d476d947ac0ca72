"""Compiled core for direct-sequence spread-spectrum radio links.

The extension modules are imported on demand: ``from kelvane import spectral``.
"""

__version__ = "0.1.0"
