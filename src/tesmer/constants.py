"""Package-wide constants."""

import torch


def ctype() -> torch.dtype:
    """The complex element type that matches the default real type.

    complex128 while the default is float64, complex64 otherwise.
    """
    if torch.get_default_dtype() == torch.float64:
        return torch.complex128
    return torch.complex64
