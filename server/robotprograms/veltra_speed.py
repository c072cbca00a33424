def veltra_speed():
  # Speed-streaming sibling of the position program; the server does not
  # send it. Once per period it sends the server one request [count, stream
  # counter, six joint torques x multiplier] as eight integers on the socket
  # "server", reads the answer [counter, tool-frame TCP speed x multiplier]
  # of seven integers, checks it, turns the speed into the base frame with
  # the actual TCP orientation and follows it with speedl. Without a good
  # answer for 0.3 s the loop ends. Lines marked with a generation are
  # enabled by the server's removal of that marker.

  controlTimeStepSec = 1.0 / 60.0
  tSleepCom = controlTimeStepSec / 5.0
  watchdogTimer = 0.0
  tSleepWatchdog = 0.1
  vector6 = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
  tcpSpeedFromServer = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
  speedlCounter = 0
  streamCounter = 0
  serverDataMultiplier = SERVER_DATA_MULTIPLIER
  serverDataMultiplierInverse = 1.0 / serverDataMultiplier
  dataSizeFromServer = 7
  dataSizeToServer = 7
  dataFromServer = [7, 0, 0, 0, 0, 0, 0, 0]
  dataToServer = [7, 0, 0, 0, 0, 0, 0, 0]
  isDataFromServerGood = True

  # Largest absolute value of the six elements.
  def normInf(v):
    largest = 0.0
    i = 0
    while i < 6:
      if norm(v[i]) > largest:
        largest = norm(v[i])
      end
      i = i + 1
    end
    return largest
  end

  # Every element times the scalar, as a new list.
  def mult(scalar, vector):
    return [scalar * vector[0], scalar * vector[1], scalar * vector[2], scalar * vector[3], scalar * vector[4], scalar * vector[5]]
  end

  # Six elements into dataToServer from index pos on, as integers.
  def copyVector6ToDataToServer(data, pos):
    global dataToServer
    i = 0
    while i < 6:
      dataToServer[pos + i] = floor(data[i])
      i = i + 1
    end
  end

  # Six elements of dataFromServer from index pos on into vector6.
  def extractVector6FromDataFromServer(pos):
    global vector6
    i = 0
    while i < 6:
      vector6[i] = dataFromServer[pos + i]
      i = i + 1
    end
  end

  # A tool-frame speed [v, w] in the base frame: both halves turned by the
  # actual TCP orientation.
  def toolSpeedInBase(speed):
    tcpPose = get_actual_tcp_pose()
    orientation = p[0, 0, 0, tcpPose[3], tcpPose[4], tcpPose[5]]
    v = pose_trans(orientation, p[speed[0], speed[1], speed[2], 0, 0, 0])
    w = pose_trans(orientation, p[speed[3], speed[4], speed[5], 0, 0, 0])
    return [v[0], v[1], v[2], w[0], w[1], w[2]]
  end

  def sendDataToServer():
    global dataToServer
    dataToServer[0] = dataSizeToServer
    dataToServer[1] = streamCounter
    copyVector6ToDataToServer(mult(serverDataMultiplier, get_joint_torques()), 2)
    i = 0
    while i < 8:
      socket_send_int(dataToServer[i], "server")
      i = i + 1
    end
  end

  # Element 0 of the list read is the number of integers actually read,
  # elements 1 to 7 the answer's integers.
  def readDataFromServer():
    global dataFromServer
    global isDataFromServerGood
    global tcpSpeedFromServer
    global watchdogTimer
    dataFromServer = socket_read_binary_integer(dataSizeFromServer, "server")
    if dataFromServer[1] != streamCounter:
      isDataFromServerGood = False
      textmsg("Server response counter does not match the counter that was sent")
    end
    if dataFromServer[0] == 7 and isDataFromServerGood:
      extractVector6FromDataFromServer(2)
      nextTcpSpeed = mult(serverDataMultiplierInverse, vector6)
      # An answer is taken only when every element is below 3.0 in
      # magnitude; any other one ends the loop.
      if not (normInf(nextTcpSpeed) < 3.0):
        isDataFromServerGood = False
        textmsg("Server response includes invalid speed: ", nextTcpSpeed)
      else:
        tcpSpeedFromServer = nextTcpSpeed
        watchdogTimer = 0.0
      end
    end
  end

  # One request per period, never more than one outstanding.
  thread communicationThread():
    global isDataFromServerGood
    global streamCounter
    isDataFromServerGood = socket_open("XX.XX.XX.XX", 63354, "server")
    if not isDataFromServerGood:
      textmsg("unable to connect to socket 63354")
    end
    streamCounter = 0
    while True:
      if speedlCounter > streamCounter:
        streamCounter = speedlCounter
        sendDataToServer()
        readDataFromServer()
      else:
        sleep(tSleepCom)
      end
    end
  end

  # Only a good answer resets the watchdog.
  thread watchdogThread():
    global watchdogTimer
    while True:
      watchdogTimer = watchdogTimer + tSleepWatchdog
      sleep(tSleepWatchdog)
    end
  end

  #G3 speedlAcceleration = 10.0
  #G5 speedlAcceleration = 1.5
  speedlRotationAcceleration = 10.0

  communicationThreadHandle = run communicationThread()
  watchdogThreadHandle = run watchdogThread()

  #G3 force_mode(p[0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0], 2, [0.1, 0.1, 0.1, 0.17, 0.17, 0.17])
  while watchdogTimer < 0.3 and isDataFromServerGood:
    speedl(toolSpeedInBase(tcpSpeedFromServer), speedlAcceleration, controlTimeStepSec, speedlRotationAcceleration)
    speedlCounter = speedlCounter + 1
  end
  #G3 end_force_mode()

  kill communicationThreadHandle
  kill watchdogThreadHandle
  if isDataFromServerGood:
    textmsg("watchdog timeout")
  else:
    textmsg("bad data received from server")
  end
  socket_close("server")
end
