"""Entry point of the `tavi` command."""

import sys


def main(argv=None):
    import numpy as np
    import tavi.windows

    np.set_printoptions(precision=6)
    for name in ("hann", "hamming", "kaiser", "gaussian"):
        print(f"{name:8s}", getattr(tavi.windows, name)(9))
    return 0


if __name__ == "__main__":
    sys.exit(main())
