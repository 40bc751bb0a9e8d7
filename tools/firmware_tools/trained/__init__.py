"""Trained networks: CSV data sets, ONNX graphs read and written, and
training with scikit-learn. TrainedNetwork (network.py) is the one form
they share."""
