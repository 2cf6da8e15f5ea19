"""Writes seed corpora of the fuzz targets (fuzz/corpus/<target>/), for the
make_*_corpus.py scripts."""
import os

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")


def write_seeds(sub, seeds):
    """Writes each seed of {name: bytes} to fuzz/corpus/<sub>/<name>."""
    d = os.path.join(CORPUS, sub)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
