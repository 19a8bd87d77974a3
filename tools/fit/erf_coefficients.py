"""Fits the polynomials of speech/src/blocks/gelu.cpp and prints them as C++ float literals.

Each is a minimax fit (Lawson's iteratively reweighted least squares on Chebyshev nodes) against
40-digit values from mpmath:
  erf(z)/z - 1 = P(z^2) - 1            for z in [0, 1], relative to erf
  log(erfc(a) / t) + a^2 = Q(t - 0.48) for a in [0.5, 10.5], t = 1 / (1 + a/2)
  exp(r) = E(r)                        for r in [-0.37, 0.37], relative

Run with the reference environment's Python (numpy, mpmath).
"""

import mpmath as mp
import numpy as np

mp.mp.dps = 40


def chebyshev_nodes(lo, hi, n=6000):
    return lo + (np.cos(np.linspace(0.0, np.pi, n)) + 1.0) / 2.0 * (hi - lo)


def minimax(x, f, degree, weight, iterations=300):
    """Coefficients, lowest first, of the polynomial in x minimising max |weight * (p(x) - f)|."""
    a = np.vander(x, degree + 1, increasing=True)
    w = np.full_like(x, 1.0 / len(x))
    for _ in range(iterations):
        s = np.sqrt(w) * weight
        c, *_ = np.linalg.lstsq(a * s[:, None], f * s, rcond=None)
        e = np.abs(weight * (a @ c - f))
        w = w * e
        w /= w.sum()
    return c, float(np.max(np.abs(weight * (a @ c - f))))


def show(name, coefficients, error):
    print(f"{name}: max error {error:.3g}, highest degree first")
    for c in reversed(coefficients):
        print(f"    {c:.9e}f")


def main():
    u = chebyshev_nodes(0.0, 1.0)
    z = np.sqrt(u)
    ratio = np.array([float(mp.erf(mp.mpf(v)) / mp.mpf(v)) if v > 0 else float(2 / mp.sqrt(mp.pi)) for v in z])
    c, e = minimax(u, ratio, 6, 1.0 / ratio)
    c[0] -= 1.0
    show("P(u) - 1, u = z^2", c, e)

    centre = 0.48
    t = chebyshev_nodes(1.0 / (1.0 + 0.5 * 10.5), 1.0 / (1.0 + 0.5 * 0.5))
    a = (1.0 / t - 1.0) / 0.5
    q = np.array([float(mp.log(mp.erfc(mp.mpf(av)) / mp.mpf(tv)) + mp.mpf(av) ** 2) for av, tv in zip(a, t)])
    c, e = minimax(t - centre, q, 9, np.ones_like(t))
    show(f"Q(s), s = t - {centre}", c, e)

    r = chebyshev_nodes(-0.37, 0.37)
    c, e = minimax(r, np.exp(r), 6, np.exp(-r))
    show("E(r)", c, e)


if __name__ == "__main__":
    main()
