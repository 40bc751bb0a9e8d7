"""The firmware's data set and what scaling makes of it, worked out by hand:
features divided by their largest value 8, targets by theirs, 200."""

RAW = {
    "raw_x": [2, 5, 1, 8, 5, 8],
    "raw_y": [200, 90, 190],
}

SCALED = {
    "train_x": [0.25, 0.625, 0.125, 1.0, 0.625, 1.0],
    "train_y": [1.0, 0.45, 0.95],
    "train_x_eg1": [0.25, 1.0],
    "train_y_eg1": [1.0],
}
