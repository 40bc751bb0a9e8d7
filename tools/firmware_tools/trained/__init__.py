"""Trained networks: CSV data sets, ONNX graphs read and written, and
training with scikit-learn. TrainedNetwork (network.py) is the one form
they share."""


def one_line(message):
    """message with every character that is not printable (a newline, an
    escape, a control character of a path or a name from a file) shown as
    its escape, so that a refusal stays one line and nothing from the user
    reaches the terminal raw."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in message)
