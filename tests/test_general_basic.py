import torch

from tesmer.functions import general


def test_build_hamiltonian_smoke():
    A = torch.eye(2, dtype=torch.complex64).repeat(3, 1, 1)
    H = general.build_hamiltonian(A, torch.zeros(4, 3))
    assert H.shape == (4, 2, 2)
