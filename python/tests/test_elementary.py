"""The package's exp and log (gmmsig._core.exp/log): the library's correctly rounded values, in
the input's shape, special values without warnings."""

import warnings
from decimal import Decimal, getcontext

import numpy as np
import pytest

from gmmsig import _core


def correctly_rounded(f, x):
    getcontext().prec = 60
    return float(getattr(Decimal(float(x)), f)())


def test_values_are_correctly_rounded_and_keep_the_shape():
    rng = np.random.default_rng(7)
    x = np.concatenate([rng.uniform(-700, 700, 300), rng.uniform(-1e-3, 1e-3, 100)])
    y = _core.exp(x.reshape(20, 20))
    assert y.shape == (20, 20) and y.dtype == np.float64
    assert [float(v) for v in y.ravel()] == [correctly_rounded("exp", v) for v in x]
    pos = np.concatenate([np.exp(rng.uniform(-700, 700, 300)), rng.uniform(0.99, 1.01, 100)])
    assert [float(v) for v in _core.log(pos)] == [correctly_rounded("ln", v) for v in pos]


def test_special_values_without_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = _core.log([0.0, -1.0, np.inf, 1.0])
        assert out[0] == -np.inf and np.isnan(out[1]) and out[2] == np.inf and out[3] == 0.0
        big = _core.exp(np.array([1000.0, -1000.0, np.nan]))
        assert big[0] == np.inf and big[1] == 0.0 and np.isnan(big[2])
    assert _core.exp(np.zeros((0, 3))).shape == (0, 3)
    with pytest.raises(TypeError):
        _core.log("not numbers")

