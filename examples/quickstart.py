"""A first look at korvel."""
import korvel

print("korvel", korvel.__version__)
