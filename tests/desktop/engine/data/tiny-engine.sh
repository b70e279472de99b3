#!/bin/sh
# A tiny engine for the unpacking tests.
echo "tiny engine $*"
