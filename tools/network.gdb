# gdb commands for the firmware. Load with: source tools/network.gdb, in a gdb
# whose Python finds tools/ (PYTHONPATH=tools, from the top of the tree).
#
#   network   the data set, weights, weighted sums, activations and prediction
#             as the firmware's globals hold them (after the pass: the results)
#
# It also makes print show an array of int8_t (the int8 build's levels) as its
# numbers, which gdb alone prints as a string.

python import firmware_tools.gdb_network
