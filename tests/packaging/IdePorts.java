import cc.arduino.packages.BoardPort;
import java.util.List;
import java.util.stream.Collectors;
import processing.app.BaseNoGui;

// Starts the desktop IDE's packages and discoveries as the IDE does at its
// start, waits until COUNT ports of the protocol murlen are listed (the test's
// timeout bounds the wait), and prints each as the port menu shows it:
// "port: ADDRESS | LABEL | BOARD NAME".
//
//     java -cp THE_IDE'S_JARS IdePorts.java COUNT
public class IdePorts {
  public static void main(String[] args) throws Exception {
    BaseNoGui.initLogger();
    BaseNoGui.initPlatform();
    BaseNoGui.getPlatform().init();
    BaseNoGui.initPortableFolder();
    BaseNoGui.initParameters(new String[0]);
    BaseNoGui.checkInstallationFolder();
    BaseNoGui.initVersion();
    BaseNoGui.initPackages();
    int count = Integer.parseInt(args[0]);
    while (true) {
      List<BoardPort> ports = BaseNoGui.getDiscoveryManager().discovery().stream()
          .filter(p -> "murlen".equals(p.getProtocol())).collect(Collectors.toList());
      if (ports.size() >= count) {
        for (BoardPort p : ports) {
          System.out.println("port: " + p.getAddress() + " | " + p.getLabel() + " | " + p.getBoardName());
        }
        System.exit(0);
      }
      Thread.sleep(50);
    }
  }
}
