// sensordriver-sim: serves the sensor driver's command and stream ports on
// one address until it is ended, for end-to-end runs of the server.

#include "sensordriverstandin.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("sensordriver-sim");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Stand-in for the sensor driver's command port (GET FWV, SET ZRO) and wrench stream.");
    parser.addHelpOption();
    QCommandLineOption address({"a", "address"}, "Address to listen on.", "address", "127.0.0.1");
    QCommandLineOption commandPort("command-port", "Command port.", "port", "63350");
    QCommandLineOption streamPort("stream-port", "Stream port.", "port", "63351");
    QCommandLineOption model("model", "Sensor model: 1, 2, or 0 for none (firmware UNKNOWN).",
                             "model", "2");
    QCommandLineOption wrench("wrench", "Streamed wrench: six comma-separated numbers (N, Nm).",
                              "values", "0,0,0,0,0,0");
    QCommandLineOption period("period-ms", "Stream period in milliseconds.", "ms", "6");
    QCommandLineOption zeroDelay("zero-delay-ms", "Delay of the re-zero after SET ZRO.", "ms", "0");
    parser.addOptions({address, commandPort, streamPort, model, wrench, period, zeroDelay});
    parser.process(app);

    QHostAddress const host(parser.value(address));
    if (host.isNull()) {
        std::fprintf(stderr, "sensordriver-sim: no IP address: %s\n",
                     qPrintable(parser.value(address)));
        return 2;
    }
    QStringList const parts = parser.value(wrench).split(',');
    sensordriversim::Wrench w{};
    bool ok = parts.size() == 6;
    for (int i = 0; ok && i < 6; ++i) {
        w[static_cast<std::size_t>(i)] = parts[i].trimmed().toDouble(&ok);
    }
    if (!ok) {
        std::fprintf(stderr, "sensordriver-sim: --wrench needs six numbers\n");
        return 2;
    }

    sensordriversim::SensorDriverStandIn standIn(
        host, static_cast<quint16>(parser.value(commandPort).toUInt()),
        static_cast<quint16>(parser.value(streamPort).toUInt()));
    if (!standIn.started()) {
        std::fprintf(stderr, "sensordriver-sim: cannot listen on %s\n",
                     qPrintable(host.toString()));
        return 1;
    }
    standIn.setModel(parser.value(model).toInt());
    standIn.setWrench(w);
    standIn.setPeriodMs(parser.value(period).toInt());
    standIn.setZeroDelayMs(parser.value(zeroDelay).toInt());
    std::printf("sensordriver-sim: listening on %s ports %u and %u\n", qPrintable(host.toString()),
                standIn.commandPort(), standIn.streamPort());
    std::fflush(stdout);
    return app.exec();
}
