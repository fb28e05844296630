// Opens a TIFF with ImageJ and prints its hyperstack shape, calibration, frame interval and one
// value:   xvfb-run -a java -jar /usr/share/java/ij.jar -batch read_hyperstack.ijm FILE.tif
path = getArgument();
setBatchMode(true);
open(path);
getDimensions(w, h, c, z, t);
getVoxelSize(pw, ph, pd, unit);
print("dims " + w + " " + h + " " + c + " " + z + " " + t);
print("voxel " + d2s(pw, 6) + " " + d2s(ph, 6) + " " + d2s(pd, 6) + " " + unit);
print("interval " + Stack.getFrameInterval());
print("hyperstack " + is("composite") + " " + Stack.isHyperstack);
Stack.setPosition(2, 2, 2);  // channel 2, slice 2, frame 2
print("value " + getPixel(10, 20));  // x 10, y 20
print("bits " + bitDepth());
