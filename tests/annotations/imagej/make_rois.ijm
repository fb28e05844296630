// Writes the ImageJ ROI sets the annotation tests read, with ImageJ itself:
//   xvfb-run -a java -jar /usr/share/java/ij.jar -batch make_rois.ijm OUTDIR
// (Debian's imagej package). Every ROI is named; the expected values are in the tests.
out = getArgument();
if (out == "") exit("usage: make_rois.ijm OUTDIR");
setBatchMode(true);
newImage("stack", "16-bit black", 400, 300, 2, 3, 4);   // C 2, Z 3, T 4
roiManager("reset");

makeRectangle(10, 20, 100, 50);
Roi.setName("rect int"); Roi.setStrokeColor("#ff0000"); Roi.setPosition(1, 2, 3);
roiManager("add");

makeRectangle(10.5, 20.25, 30.5, 40.75);
Roi.setName("rect sub"); Roi.setStrokeColor("#00ff00");
roiManager("add");

makeOval(50, 60, 80, 40);
Roi.setName("oval"); Roi.setPosition(2, 1, 1);
roiManager("add");

makePolygon(100, 100, 150.5, 110, 140, 160.25, 95, 150);
Roi.setName("polygon sub");
roiManager("add");

makeSelection("freehand", newArray(200, 220, 240, 230, 205), newArray(200, 195, 215, 240, 235));
Roi.setName("freehand");
roiManager("add");

makeSelection("polyline", newArray(20, 60, 90), newArray(250, 270, 255));
Roi.setName("polyline");
roiManager("add");

makeLine(5.5, 6.5, 120.25, 80.75);
Roi.setName("line");
roiManager("add");

makeArrow(300, 50, 350, 90, "filled");
Roi.setName("arrow"); Roi.setStrokeColor("#0000ff");
roiManager("add");

makeSelection("point", newArray(10, 20.5, 30), newArray(280, 285, 290.5));
Roi.setName("points");
roiManager("add");

makeText("Hello cells", 250, 250);
Roi.setName("text");
roiManager("add");

// A composite: two rectangles that do not touch.
makeRectangle(300, 150, 40, 30);
setKeyDown("shift");
makeRectangle(360, 200, 20, 20);
setKeyDown("none");
Roi.setName("composite");
roiManager("add");

roiManager("save", out + "/imagej_set.zip");
print("saved " + roiManager("count"));
