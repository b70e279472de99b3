// Replaced as the base pieces land.
