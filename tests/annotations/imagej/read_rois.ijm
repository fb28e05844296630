// Reads a ROI set with ImageJ and prints, per ROI: name|type|coordinates (2 decimals).
//   xvfb-run -a java -jar /usr/share/java/ij.jar -batch read_rois.ijm SET.zip
path = getArgument();
setBatchMode(true);
newImage("stack", "16-bit black", 400, 300, 2, 3, 4);
roiManager("reset");
roiManager("open", path);
n = roiManager("count");
print("count " + n);
for (i = 0; i < n; i++) {
  roiManager("select", i);
  Roi.getCoordinates(xs, ys);
  s = Roi.getName + "|" + Roi.getType + "|";
  for (k = 0; k < xs.length; k++) s = s + d2s(xs[k], 2) + "," + d2s(ys[k], 2) + " ";
  print(s);
}
